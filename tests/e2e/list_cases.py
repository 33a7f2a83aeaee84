"""Prints module.Class for every test class of the given test files, one a line.

Read from the source, without importing it, so that listing needs neither the built binary nor
the machine set-up a module may probe at import. A class counts when it, or one of its bases,
has test_ methods; a base may be defined in the same file or imported from a module beside it
(`from mod import Base` or `import mod` and `mod.Base`).
"""
import ast
import os
import sys

_trees = {}


def _module(path):
    """The classes and the imported names of one source file, parsed once."""
    if path not in _trees:
        tree = ast.parse(open(path).read(), path)
        classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}
        imported = {}
        for n in tree.body:
            if isinstance(n, ast.ImportFrom) and n.module and not n.level:
                for a in n.names:
                    imported[a.asname or a.name] = (n.module, a.name)
        _trees[path] = (classes, imported)
    return _trees[path]


def has_tests(path, name, seen=()):
    """Whether class name of the file at path has test_ methods, its own or a base's."""
    if (path, name) in seen or not os.path.isfile(path):
        return False
    seen = seen + ((path, name),)
    classes, imported = _module(path)
    here = os.path.dirname(path)
    c = classes.get(name)
    if c is None:
        if name in imported:
            mod, orig = imported[name]
            return has_tests(os.path.join(here, mod + ".py"), orig, seen)
        return False
    if any(isinstance(n, ast.FunctionDef) and n.name.startswith("test") for n in c.body):
        return True
    for b in c.bases:
        if isinstance(b, ast.Name) and has_tests(path, b.id, seen):
            return True
        if isinstance(b, ast.Attribute) and isinstance(b.value, ast.Name) and \
                has_tests(os.path.join(here, b.value.id + ".py"), b.attr, seen):
            return True
    return False


def cases(path):
    classes, _ = _module(path)
    module = os.path.splitext(os.path.basename(path))[0]
    return ["%s.%s" % (module, name) for name in classes if has_tests(path, name)]


if __name__ == "__main__":
    for path in sys.argv[1:]:
        for case in cases(path):
            print(case)
