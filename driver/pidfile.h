// pidfile.h - the process-id file of -pidfile: written whole, never through a
// symbolic link, and removed at the end of the run that wrote it.
//
// For the main thread (or the thread that ends the run: quillon.h).
#ifndef QUILLON_DRIVER_PIDFILE_H_
#define QUILLON_DRIVER_PIDFILE_H_

// Writes the process id and a newline into `fname`, whole and without
// following a symbolic link at the name (a new file renamed over it); 0 or -1
// (message printed, nothing left behind).
int write_pidfile(const char *fname);
// Removes the pid file this process wrote, if it is still the one at its
// name; nothing otherwise.  For the end of a run.
void remove_pidfile();

#endif  // QUILLON_DRIVER_PIDFILE_H_
