"""Prints module.Class for every test class of the given test files, one a line.

Read from the source, without importing it, so that listing needs neither the built binary nor
the machine set-up a module may probe at import. A class counts when it, or a base defined in the
same file, has test_ methods.
"""
import ast
import os
import sys


def cases(path):
    tree = ast.parse(open(path).read(), path)
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}

    def has_tests(name, seen=()):
        c = classes.get(name)
        if c is None or name in seen:
            return False
        if any(isinstance(n, ast.FunctionDef) and n.name.startswith("test") for n in c.body):
            return True
        return any(isinstance(b, ast.Name) and has_tests(b.id, seen + (name,)) for b in c.bases)

    module = os.path.splitext(os.path.basename(path))[0]
    return ["%s.%s" % (module, name) for name in classes if has_tests(name)]


if __name__ == "__main__":
    for path in sys.argv[1:]:
        for case in cases(path):
            print(case)
