// STUB: forward-log stand-in.
#include "driver/fwutil.h"

extern "C" {
int Fwu_version(void) { return 0; }
int Fwu_status(const char *, int) { return 0; }
void Fwu_verbose(int) {}
void Fwu_synconly(int) {}
int Fwu_process(Fwu_callback, const char *, const char *, const char *) { return 0; }
int Fwu_get_item(const char **, int *, int *, int *, int *) { return 0; }
const char *Fwu_get_session_entry(const char *) { return nullptr; }
int Fwu_get_session_elements(void) { return 0; }
const char *Fwu_get_session_data(int) { return nullptr; }
int Fwu_CurrentLogGeneration(void) { return 0; }
int Fwu_CurrentLogSequence(void) { return 0; }
int Fwu_CurrentTagSequence(void) { return 0; }
}
