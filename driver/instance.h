// instance.h - one quillon run per status file.
//
// Two runs on one status file would both deliver every change and overwrite
// each other's position, so a normal run takes a lock before it reads or
// writes anything, and a second run on the same status file refuses at once:
// one line naming the status file and the process id of the run that holds
// it, exit status 1.
//
// The status file is the forward-log library's (a site's library replaces
// it whole when it saves), so the lock is not on it but on a file of the
// driver's own beside it, the status file's name with ".lock" added.  It is
// an open-file-description lock (fcntl F_OFD_SETLK) on the whole file: the
// kernel drops it when the last descriptor of its holder closes, so a killed
// run never blocks the next one; the -bg child keeps it across the fork.
// The lock file holds the holder's process id and a newline, for the message;
// it stays when the run ends (removing it would let a third run lock a new
// file while a second still holds the old one).
//
// Threads: the main thread (the checks, the start and the end of a run).
#ifndef QUILLON_DRIVER_INSTANCE_H_
#define QUILLON_DRIVER_INSTANCE_H_

#include <optional>
#include <string>

// The lock file of the status file `statfile`.
std::string instance_lock_name(const std::string &statfile);

// Takes the lock for a run on statfile and writes this process's id into
// the lock file.  0, or -1 after the message (another run holds it, or the
// lock file cannot be made).
int instance_lock(const std::string &statfile);

// After the fork of -bg, in the child: the lock file names the child.
void instance_lock_forked();

// Gives the lock up (end of a run in a process that goes on).
void instance_unlock();

// For --check and --preflight, without taking the lock: the problem line
// when another run holds statfile's lock, else none.
std::optional<std::string> instance_lock_problem(const std::string &statfile);

// The line to say when the status file's file system has no space left
// (writing the lock file beside it failed for want of space, or statvfs
// finds no free block for this user), else none.  A library cannot save
// its position there, so every restart would deliver the same changes
// again.
std::optional<std::string> instance_status_full(const std::string &statfile);

#endif  // QUILLON_DRIVER_INSTANCE_H_
