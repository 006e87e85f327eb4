// help.h - the texts the program prints about itself: the version line, the
// usage, the help and the summary of the long options that --help adds.
// Every text goes to standard output exactly as the program has always
// printed it; the help shows the program name as invoked.  Any thread.
#ifndef QUILLON_DRIVER_HELP_H_
#define QUILLON_DRIVER_HELP_H_

// The release the version line and -versnum print.
extern const char *const kQuillonVersion;

// "Quillon - 2.21 (Linux x86)" and a newline.
void print_version_line();
// The usage text, for a command line without words.
void printusage(const char *progname);
// The help text of -help (and --help, before the extensions).
void show_help(const char *progname);
// The extensions section that --help adds after the help text.
void show_extensions_help();

#endif  // QUILLON_DRIVER_HELP_H_
