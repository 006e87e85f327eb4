// faults.h - whose fault a refusal of the PostgreSQL server is, and whether
// a connection attempt that failed can succeed on a later try.
//
// mfapply acts on these answers: only a record's own fault may set that
// record aside, only what passes with time is retried, and everything else
// stops the run with its records left in the file.
//
// Pure functions; safe from any thread.
#ifndef QUILLON_MFAPPLY_FAULTS_H_
#define QUILLON_MFAPPLY_FAULTS_H_

#include <string>

namespace mfa {

enum class Fault {
  kRecord,      // the record's own: a value or a row the table cannot take (classes 22, 23)
  kPassing,     // passes with time: resources, an operator's stop, a conflict (53, 57, 40)
  kConnection,  // the connection (08; 57P01 to 57P04, which end the session; no SQLSTATE)
  kStop,        // anything else: names, rights, the server's state or settings
};

// The fault of an error by its SQLSTATE (five characters; empty when libpq
// gave none).
Fault fault_of(const std::string &sqlstate);

// Whether a connection attempt that failed before the server answered, with
// libpq's text `message`, fails the same way on every later try: a TLS
// certificate or key that does not verify or cannot be read, a server
// without TLS where TLS is required, a TLS protocol the two sides do not
// share.  False for what may pass: a server that is away, starting or out
// of reach, a connection broken during the handshake.
bool connection_failure_lasts(const std::string &message);

}  // namespace mfa

#endif  // QUILLON_MFAPPLY_FAULTS_H_
