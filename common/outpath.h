// Where writing a name really goes, for the output module: symbolic links followed as the
// kernel would (refusing, in a sticky folder that everyone may write to, a link that neither
// the caller nor the folder's owner owns), descriptor links and the standard streams recognised,
// and what kind of file the name is. Paths are PATH_MAX buffers the caller provides.
#pragma once

#include <sys/stat.h>

// Whether two stat results are the same file.
bool outpath_same_file(const struct stat &a, const struct stat &b);

// The folder of path: what comes before its last slash, "/" at the root, "." for a bare name.
void outpath_folder_of(const char *path, char *folder);

enum class OutpathFollow {
  done,        // target holds the path that writing name opens
  give_up,     // too long, or the links loop: let fopen judge the name
  descriptor,  // a descriptor link: *fd is the descriptor, or -1 for another process's
  refused      // a link another user planted in a shared sticky folder
};

// Follows name's symbolic links, in its folders and at its end, to the path that writing name
// opens, into target.
OutpathFollow outpath_follow_links(const char *name, char *target, int *fd);

enum class OutpathKind {
  direct,      // fopen the name
  descriptor,  // write through the descriptor in *fd, where it stands
  existing,    // replace the regular file at target
  fresh,       // create target
  refused      // refused: errno and *refusal say why
};

// What writing name means; target receives the path its links lead to. On
// OutpathKind::refused, errno is EACCES and *refusal is the reason; otherwise *refusal is
// left as it was.
OutpathKind outpath_classify(const char *name, char *target, int *fd, const char **refusal);
