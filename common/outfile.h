// Named outputs that appear only complete: a regular file, or a name not there yet, is written
// through a temporary file in the same folder and put in place when the run succeeds, so that a
// failed or interrupted run leaves the name as it was. Replacing an existing file keeps its
// owner, group, mode and extended attributes, and every hard link to it sees the new content;
// an in-place rewrite holds a lock that a second rewrite of the same file waits for.
//
// Up to four outputs at once (an image and its side files). Plain functions and static storage
// only: no global object with a constructor, so that a program linking this starts without the
// C++ runtime's start-up work.
#pragma once

#include <cstdio>

// Opens name for writing. A regular file, or a name that does not exist yet (a dangling
// symbolic link is followed), is written through a temporary file in the target's folder: an
// unnamed one where the file system allows, else a named one that SIGHUP, SIGINT, SIGQUIT and
// SIGTERM remove before the program ends by the signal, and that exit removes. Anything else (a
// device, a FIFO) is opened directly, as is an existing file whose folder refuses a temporary
// (unless this run rewrites its own input, which is then refused). Returns null with errno set
// where opening the name for writing fails: a missing folder, no permission, a read-only file;
// EMFILE when four outputs are open already.
//
// A name that is, or resolves through, one of this process's descriptor links (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N), or that names the file standard output or standard error is, is
// written through a copy of that descriptor at its current offset: what a log opened for
// appending, or a header a script wrote first, holds is kept.
//
// In a sticky folder that everyone may write to, a symbolic link is followed only when the
// caller or the folder's owner owns it, and an existing regular file there that neither owns is
// not replaced: both are refused with EACCES, and outfile_refused_why says which.
FILE *outfile_open(const char *name);

// Why the last outfile_open refused a name of a shared sticky folder, or null when it did not.
const char *outfile_refused_why();

// Whether two output names would write the same file: the same existing file, or one new name
// in the same folder, their symbolic links followed. Two outputs of one run must not be.
bool outfile_same_target(const char *a, const char *b);

enum OutfileResult {
  OUTFILE_OK,
  OUTFILE_WRITE_FAILED,    // a write, the flush or the sync failed, or there is no room to
                           // copy over a hard-linked file; the name is as it was
  OUTFILE_REPLACE_FAILED,  // the complete temporary could not be put in place; removed
  OUTFILE_KEPT             // copying over a hard-linked file failed; the new content is kept
                           // complete in the file *kept_name names
};

// Makes the output final: flushes it and checks every write, syncs the data, puts the
// temporary in place (renamed over the name, or copied over a file with other hard links, in
// room reserved before the first old byte is overwritten) and
// syncs the folder, then closes the stream. A stream that outfile_open opened directly is only
// flushed and closed, with its errors checked. On OUTFILE_KEPT, *kept_name points at static
// storage that the next OUTFILE_KEPT overwrites.
OutfileResult outfile_commit(FILE *file, const char **kept_name);

// Closes the output and removes its temporary without putting anything in place.
void outfile_discard(FILE *file);

enum OutfileLock {
  OUTFILE_LOCKED,    // *input is locked and is the file output_name names
  OUTFILE_NOT_SAME,  // the input was replaced while waiting; the reopened *input is unlocked and
                     // is no longer the output
  OUTFILE_REOPEN_FAILED  // reopening input_name failed (errno set); *input is null
};

// For a run that rewrites its own input: waits for an exclusive advisory lock on the file that
// *input reads, held until outfile_commit or outfile_discard has finished, or the program ends.
// Call it before reading any of the input, so that a second rewrite reads the first one's
// result. When the file was replaced while waiting (output_name no longer names it), the input
// is closed and input_name reopened, and the lock is taken again. A null input_name (standard
// input) is never reopened.
OutfileLock outfile_lock_input(FILE **input, const char *input_name, const char *output_name);

// Whether temporaries may be unnamed; false makes every temporary a named one, for testing the
// fallback on file systems that all support unnamed ones.
extern bool outfile_unnamed_allowed;
// Whether room may be allocated ahead; false takes the fallback that file systems without
// allocation ahead need (writing the part past the old end first), for testing it.
extern bool outfile_preallocate_allowed;
