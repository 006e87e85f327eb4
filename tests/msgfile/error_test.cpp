/*
 * error_test.cpp - the 82 error codes, their texts, and how the detail of a
 * failure is composed and consumed.  Drives the recording functions directly
 * (internal header) and through failing public calls.  Single process.
 */
#include <cerrno>
#include <cstring>

#include "mf_test_util.h"
#include "msgfile/tmf_internal.h"

namespace {

// One row of the table below. The number is written out beside the library's constant, so
// renumbering a constant in the header fails a test even though everything still compiles.
struct code_case {
  int constant;
  int code;
  // May hold one %s, the place where the detail of a failure goes; the tests cut it out to get the
  // text shown when there is no detail.
  const char *text;
};

/* Every code with its text as the library shows it with an empty detail. */
const code_case kCodes[] = {
    {TMF_ESIGNAL, -5282, "Signal received while reading message file."},
    {TMF_ENOACCESS, -5281, "MPE error TMF_ENOACCESS."},
    {TMF_ENOTMPEMSG, -5280, "MPE error TMF_ENOTMPEMSG."},
    {TMF_EWRITEEOF, -5279, "MPE error TMF_EWRITEEOF."},
    {TMF_EFCONTROL_WAIT, -5278, "MPE error TMF_EFCONTROL_WAIT."},
    {TMF_EFCONTROL_TO, -5277, "MPE error TMF_EFCONTROL_TO."},
    {TMF_EFCONTROL_NDR, -5276, "MPE error TMF_EFCONTROL_NDR."},
    {TMF_EWRITEERR, -5275, "MPE error TMF_EWRITEERR."},
    {TMF_EFREADERR, -5274, "MPE error TMF_EFREADERR."},
    {TMF_EFREADEOF, -5273, "MPE error TMF_EFREADEOF."},
    {TMF_EFFILEINFO, -5272, "MPE error TMF_EFFILEINFO."},
    {TMF_EFCLOSE, -5271, "MPE error TMF_EFCLOSE."},
    {TMF_EINTERRUPT, -5270, "Internal interrupt on read."},
    {TMF_ENOFILENAME, -5269, "No file name specified on file open."},
    {TMF_ETIMEOUT, -5268, "Timeout on read of message file."},
    {TMF_EMPEUNSUPP, -5267, "Bramble message files not supported on MPE."},
    {TMF_ECOPYMODE, -5266, "Must specify exclusive read access to open in copy mode."},
    {TMF_ETRUNCATE, -5265, "Error truncating file."},
    {TMF_EPORTINUSE, -5264, "Error waiting: UDP port already in use."},
    {TMF_EXWRITE_OPEN, -5263, "Exclusively write access requested for file already open."},
    {TMF_EXREAD_OPEN, -5262, "Exclusively read access requested for file already open."},
    {TMF_EXWRITE_HELD, -5261, "File already opened exclusively for write access."},
    {TMF_EXREAD_HELD, -5260, "File already opened exclusively for read access."},
    {TMF_EBADINFO, -5259, "Invalid info requested."},
    {TMF_ECOMMIT, -5258, "Error on file commit."},
    {TMF_EWAREA_READEOF, -5257, "EOF reading writer area."},
    {TMF_EWAREA_READERR, -5256, "Error reading writer area."},
    {TMF_ERAREA_READEOF, -5255, "EOF reading reader area."},
    {TMF_ERAREA_READERR, -5254, "Error reading reader area."},
    {TMF_EBADSIGNAL, -5253, "Bad write signal received."},
    {TMF_ENONBLOCK, -5252, "Error %s setting non-blocking socket."},
    {TMF_EUDPRECV, -5251, "Error %s receiving udp data."},
    {TMF_EUDPSEND, -5250, "Error %s sending udp data."},
    {TMF_ENETSTOP, -5249, "Error stopping network."},
    {TMF_ENETSTART, -5248, "Error starting network."},
    {TMF_EWAREA_WRITEEOF, -5247, "EOF writing writer data."},
    {TMF_EWAREA_WRITEERR, -5246, "Error writing writer data."},
    {TMF_EWAREA_SEEKEOF, -5245, "EOF seeking writer area."},
    {TMF_EWAREA_LOCKED, -5244, "Writer area already locked."},
    {TMF_ERAREA_WRITEEOF, -5243, "EOF writing reader data."},
    {TMF_ERAREA_WRITEERR, -5242, "Error writing reader data."},
    {TMF_ERAREA_SEEKEOF, -5241, "EOF seeking reader area."},
    {TMF_ERAREA_LOCKED, -5240, "Reader area already locked."},
    {TMF_EUNLOCK, -5239, "Error applying unlock."},
    {TMF_ETESTLOCK, -5238, "Error applying test lock."},
    {TMF_ENOWAITLOCK, -5237, "Error applying nowait lock."},
    {TMF_EWAITLOCK, -5236, "Error applying wait lock."},
    {TMF_EBADHANDLE, -5235, "Internal error: Bad handle."},
    {TMF_EINTERNAL, -5234, "Internal error."},
    {TMF_EMAXREADERS, -5233, "Maximum number of readers exceeded."},
    {TMF_EMAXWRITERS, -5232, "Maximum number of writers exceeded."},
    {TMF_ENOTREADER, -5231, "Attempt to read from a file opened with write access."},
    {TMF_ENOTWRITER, -5230, "Attempt to write to a file opened with read access."},
    {TMF_EDATA_READEOF, -5229, "EOF reading data."},
    {TMF_EDATA_READERR, -5228, "Error reading data."},
    {TMF_EDATA_WRITEEOF, -5227, "EOF writing data."},
    {TMF_EDATA_WRITEERR, -5226, "Error writing data."},
    {TMF_EDATA_SEEKEOF, -5225, "EOF seeking data area."},
    {TMF_EDATA_SEEKERR, -5224, "Error seeking data area."},
    {TMF_ECOMMON_WRITEEOF, -5223, "EOF writing common area."},
    {TMF_ECOMMON_WRITEERR, -5222, "Error writing common area."},
    {TMF_ECOMMON_READEOF, -5221, "EOF reading common area."},
    {TMF_ECOMMON_READERR, -5220, "Error reading common area."},
    {TMF_ECOMMON_SEEKEOF, -5219, "EOF seeking common area."},
    {TMF_ECOMMON_SEEKERR, -5218, "Error seeking common area."},
    {TMF_EBUFSIZE, -5217, "Invalid buffer size."},
    {TMF_ERECSIZE, -5216, "Invalid record size."},
    {TMF_ERECFORMAT, -5215, "Records are in an unsupported format."},
    {TMF_ELOCKAREA_SEEKEOF, -5214, "EOF seeking lock area."},
    {TMF_ELOCKAREA_SEEKERR, -5213, "Error seeking lock area."},
    {TMF_ELOCKAREA_WRITEEOF, -5212, "EOF writing lock area."},
    {TMF_ELOCKAREA_WRITEERR, -5211, "Error writing lock area."},
    {TMF_EINCOMPAT, -5210, "Message file created on an incompatible system."},
    {TMF_ENOTMSGFILE, -5209, "File is not a message file."},
    {TMF_ECOMMON_INITWRITEEOF, -5208, "EOF initially writing common area."},
    {TMF_ECOMMON_INITWRITEERR, -5207, "Error initially writing common area."},
    {TMF_ECOMMON_INITREADEOF, -5206, "EOF initially reading common area."},
    {TMF_EOPEN, -5205, "Error opening file: %s"},
    {TMF_UNUSED_1, -5204, "TMF_UNUSED_1"},
    {TMF_EWRITEMODE_1, -5203, "Operation not permitted using write access mode."},
    {TMF_EWRITEMODE_2, -5202, "Operation not permitted using write access mode."},
    {TMF_EDELETE, -5201, "Error deleting record from message file."},
};

// Gives the text for a code with no detail recorded. Each call uses a fresh handle with only the
// code set, because asking for a text consumes the detail and a shared handle would let one check
// influence the next.
std::string text_of(int code) {
  tmf mf;
  mf.errcode = code;
  return mft::errmsg(&mf);
}

TEST(ErrorCodes, EveryCodeHasItsText) {
  // The codes run from -5282 to -5201 without a gap, which makes 82 rows. A row lost or added
  // stops the test here, before the loop could pass on an incomplete table.
  ASSERT_EQ(sizeof kCodes / sizeof kCodes[0], 82u);
  for (const auto &c : kCodes) {
    EXPECT_EQ(c.constant, c.code);
    std::string want = c.text;
    auto at = want.find("%s");
    // Only the two characters of the mark go; the blanks around it stay. "Error %s sending udp
    // data." therefore becomes "Error  sending udp data." with two blanks, and the text of
    // TMF_EOPEN ends in a blank.
    if (at != std::string::npos) want.erase(at, 2);
    EXPECT_EQ(text_of(c.code), want) << c.code;
  }
}

// The text of a bare code (a failed close, whose handle is gone) is the text
// a handle without detail gives, for every code and outside the table.
TEST(ErrorCodes, BareCodeTextMatchesHandleText) {
  char buf[256];
  for (const auto &c : kCodes) EXPECT_EQ(tmf_strerror(c.code, buf, sizeof buf), text_of(c.code));
  // Zero, and the nearest neighbours of the table on either side: -5200 lies just above its last
  // code and -5283 just below its first.
  for (int code : {0, -5200, -5283})
    EXPECT_EQ(std::string(tmf_strerror(code, buf, sizeof buf)), text_of(code));
  // The size counts the terminating zero, so 8 bytes leave room for seven characters of "Error
  // opening file: ".
  EXPECT_EQ(std::string(tmf_strerror(TMF_EOPEN, buf, 8)), "Error o");
}

// A code without a row still gets a usable text that carries the number with its sign, for example
// "Message file error #-5200".
TEST(ErrorCodes, CodesOutsideTheTable) {
  for (int code : {0, -5200, -5283, 1, -1})
    EXPECT_EQ(text_of(code), "Message file error #" + std::to_string(code));
}

TEST(ErrorCodes, NetworkDetailIsConsumedOnce) {
  tmf mf;
  // The inner call runs first, so the detail is already stored when its return value is set as the
  // handle's code. Setting a code must therefore leave a stored detail alone, or the next text
  // would lack "#13 on sendto()".
  tmf_set_error(&mf, tmf_network_error(&mf, TMF_EUDPSEND, "sendto()", 13));
  EXPECT_EQ(mft::errmsg(&mf), "Error #13 on sendto() sending udp data.");
  // The second text finds the detail gone and closes up around the empty slot, while the code
  // itself survives both calls.
  EXPECT_EQ(mft::errmsg(&mf), "Error  sending udp data.");
  EXPECT_EQ(tmf_geterrno(&mf), TMF_EUDPSEND);
}

// With both kinds of detail on one handle, each text uses up just one: first the network detail,
// then the system error, and from the third call on the slot is empty.
TEST(ErrorCodes, NetworkDetailGoesBeforeOsDetail) {
  tmf mf;
  tmf_os_error(&mf, TMF_EUDPRECV, ENOENT);
  tmf_network_error(&mf, TMF_EUDPRECV, "bind()", 98);
  EXPECT_EQ(mft::errmsg(&mf), "Error #98 on bind() receiving udp data.");
  EXPECT_EQ(mft::errmsg(&mf),
            std::string("Error ") + std::strerror(ENOENT) + " receiving udp data.");
  EXPECT_EQ(mft::errmsg(&mf), "Error  receiving udp data.");
}

// The text of TMF_EDATA_WRITEERR has no slot for a detail, yet asking for it must still clear the
// stored one. Otherwise that detail could turn up in the text of a later, unrelated failure on the
// same handle.
TEST(ErrorCodes, DetailIsConsumedEvenByATextWithoutIt) {
  tmf mf;
  tmf_set_error(&mf, TMF_EDATA_WRITEERR);
  tmf_network_error(&mf, TMF_EDATA_WRITEERR, "sendto()", 5);
  EXPECT_EQ(mft::errmsg(&mf), "Error writing data.");
  EXPECT_EQ(mf.errtext[0], 0);
}

TEST(ErrorCodes, TextIsCutToTheBuffer) {
  tmf mf;
  mf.errcode = TMF_ECOPYMODE;
  char buf[8];
  // Filled with a non-zero byte so that the terminator found after "Must sp" must have been
  // written by the call.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(std::string(tmf_geterrmsg(&mf, buf, 8)), "Must sp");
  // The smallest buffer has room for the terminator alone, so the result is an empty string.
  char one[1] = {'x'};
  EXPECT_EQ(tmf_geterrmsg(&mf, one, 1)[0], 0);
}

TEST(ErrorCodes, LongOsDetailIsCutTo127) {
  tmf mf;
  // Fills everything but the last byte, which has to be zero already in a new handle for the
  // detail to end inside the array. The expected text carries 127 of these characters, with the
  // words around the slot uncut.
  std::memset(mf.errtext, 'e', sizeof mf.errtext - 1);
  mf.errcode = TMF_EUDPRECV;
  std::string t = mft::errmsg(&mf);
  EXPECT_EQ(t, "Error " + std::string(127, 'e') + " receiving udp data.");
}

TEST(ErrorCodes, FailedOpenKeepsOsErrorUntilRead) {
  // The directory is missing, not just the file: an open with flags 0 creates a missing file, but
  // cannot create one in a directory that does not exist. The process id keeps the name from
  // matching a real one.
  std::string missing = "/nonexistent-dir-" + std::to_string(getpid()) + "/mf";
  EXPECT_EQ(tmf_fopen(missing.c_str(), 0), nullptr);
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_EOPEN);
  EXPECT_EQ(mft::errmsg(nullptr), std::string("Error opening file: ") + std::strerror(ENOENT));
  EXPECT_EQ(mft::errmsg(nullptr), "Error opening file: ");
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_EOPEN);  // the code is never reset

  // A later open failing for another reason leaves the saved OS error for
  // the next text, which consumes it without showing it.
  EXPECT_EQ(tmf_fopen(missing.c_str(), 0), nullptr);
  EXPECT_EQ(tmf_fopen("", 0), nullptr);
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_ENOFILENAME);
  EXPECT_EQ(mft::errmsg(nullptr), "No file name specified on file open.");
  // The text just fetched did not show the saved system error but still reset it to 0.
  EXPECT_EQ(tmf_open_os_errno, 0);
  // A null name is refused with the same code as an empty one.
  EXPECT_EQ(tmf_fopen(nullptr, 0), nullptr);
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_ENOFILENAME);
}

TEST(ErrorCodes, CopyModeNeedsExclusiveRead) {
  // All four values have bit 4 set and lack bit 1, bit 2 or both: 4 and 12 lack both, 5 lacks bit
  // 2 and 6 lacks bit 1.
  for (int flags : {4, 5, 6, 12}) {
    EXPECT_EQ(tmf_fopen("/tmp/never-created-mf", flags), nullptr) << flags;
    EXPECT_EQ(tmf_geterrno(nullptr), TMF_ECOPYMODE) << flags;
  }
  // The refusal has to come before the file is created. The name is fixed and lies outside the
  // tests' temporary directories, so a file left there by anything else would fail this check.
  EXPECT_NE(access("/tmp/never-created-mf", F_OK), 0);
}

// Clearing is the reverse of fetching a text: it resets the code and keeps the detail, whereas a
// text uses up the detail and keeps the code.
TEST(ErrorCodes, ClearErrKeepsTheDetail) {
  tmf mf;
  tmf_os_error(&mf, TMF_EDATA_READERR, EIO);
  tmf_clearerr(&mf);
  EXPECT_EQ(tmf_geterrno(&mf), 0);
  EXPECT_EQ(mf.oserr, EIO);
}

}  // namespace
