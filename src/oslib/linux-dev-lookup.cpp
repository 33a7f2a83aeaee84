/*
 * Resolves a major:minor pair to a block device node by walking a directory tree depth first. The
 * public entry either takes the redirect name or hands path to the recursive helper, so path is
 * both the start directory and the result buffer. A stop flag shared by all levels ends the whole
 * walk once an lstat fails.
 */
#include "oslib/linux-dev-lookup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include "log.h"

/* Depth of directories searched: /dev holds a few levels, and a deeper tree is not a /dev. */
#define DEV_LOOKUP_MAX_DEPTH	8

static bool lookup_in(char *path, unsigned int maj, unsigned int min, int depth, bool *stop)
{
	struct dirent *dir;
	bool found = false;
	DIR *d;

	d = opendir(path);
	if (!d)
		return false;

	while (!found && !*stop && (dir = readdir(d)) != nullptr) {
		char full[DEV_LOOKUP_PATH_MAX];
		struct stat st;

		if (!strcmp(dir->d_name, ".") || !strcmp(dir->d_name, ".."))
			continue;
		if (snprintf(full, sizeof(full), "%s/%s", path, dir->d_name) >= (int) sizeof(full))
			continue;
		if (lstat(full, &st) == -1) {
			log_err("lstat: %s\n", strerror(errno));
			*stop = true;
			break;
		}
		if (S_ISDIR(st.st_mode)) {
			if (depth < DEV_LOOKUP_MAX_DEPTH &&
			    lookup_in(full, maj, min, depth + 1, stop)) {
				// Each level copies the match one buffer up until it reaches the caller's path; a
				// false return leaves path as it was.
				strcpy(path, full);
				found = true;
			}
			continue;
		}
		if (!S_ISBLK(st.st_mode))
			continue;
		if (major(st.st_rdev) == maj && minor(st.st_rdev) == min) {
			strcpy(path, full);
			found = true;
		}
	}
	closedir(d);
	return found;
}

bool blktrace_lookup_device(const char *redirect, char *path, unsigned int maj, unsigned int min)
{
	bool stop = false;

	if (redirect) {
		/* a cut name would be another file */
		if (strlen(redirect) >= DEV_LOOKUP_PATH_MAX) {
			log_err("zub: replay_redirect %s is too long\n", redirect);
			return false;
		}
		strcpy(path, redirect);
		return true;
	}
	return lookup_in(path, maj, min, 0, &stop);
}
