/*
 * tmf_error.cpp - error codes, their texts and the library's error state.
 *
 * Every failing operation of the library reports one of 82 codes from -5282
 * to -5201.  A handle keeps the last code of its public operations together
 * with a single-use detail (an OS error number, or the text "#errno on call()"
 * of a failing socket call); a failed open keeps its code process-wide.
 * tmf_geterrmsg composes the text of the current code and consumes the
 * detail.  Nothing here fails or prints.  The process-wide state is plain
 * globals: one thread.
 */
#include <cstdio>
#include <cstring>

#include "msgfile/tmf_internal.h"

extern "C" {
int tmf_open_errno = 0;
int tmf_open_os_errno = 0;
}

namespace {

/* The field of the common area the last failed open was refused for, or
 * nullptr; kept, like tmf_open_errno, until the next failed open. */
const char *g_open_errfield = nullptr;

constexpr int kFirstCode = -5282;
constexpr int kLastCode = -5201;

/* Texts of the codes, from -5282 up.  Four carry "%s" for the detail. */
const char *const kTexts[] = {
    "Signal received while reading message file.",               /* -5282 TMF_ESIGNAL */
    "MPE error TMF_ENOACCESS.",                                  /* -5281 TMF_ENOACCESS */
    "MPE error TMF_ENOTMPEMSG.",                                 /* -5280 TMF_ENOTMPEMSG */
    "MPE error TMF_EWRITEEOF.",                                  /* -5279 TMF_EWRITEEOF */
    "MPE error TMF_EFCONTROL_WAIT.",                             /* -5278 TMF_EFCONTROL_WAIT */
    "MPE error TMF_EFCONTROL_TO.",                               /* -5277 TMF_EFCONTROL_TO */
    "MPE error TMF_EFCONTROL_NDR.",                              /* -5276 TMF_EFCONTROL_NDR */
    "MPE error TMF_EWRITEERR.",                                  /* -5275 TMF_EWRITEERR */
    "MPE error TMF_EFREADERR.",                                  /* -5274 TMF_EFREADERR */
    "MPE error TMF_EFREADEOF.",                                  /* -5273 TMF_EFREADEOF */
    "MPE error TMF_EFFILEINFO.",                                 /* -5272 TMF_EFFILEINFO */
    "MPE error TMF_EFCLOSE.",                                    /* -5271 TMF_EFCLOSE */
    "Internal interrupt on read.",                               /* -5270 TMF_EINTERRUPT */
    "No file name specified on file open.",                      /* -5269 TMF_ENOFILENAME */
    "Timeout on read of message file.",                          /* -5268 TMF_ETIMEOUT */
    "Bramble message files not supported on MPE.",               /* -5267 TMF_EMPEUNSUPP */
    "Must specify exclusive read access to open in copy mode.",  /* -5266 TMF_ECOPYMODE */
    "Error truncating file.",                                    /* -5265 TMF_ETRUNCATE */
    "Error waiting: UDP port already in use.",                   /* -5264 TMF_EPORTINUSE */
    "Exclusively write access requested for file already open.", /* -5263 TMF_EXWRITE_OPEN */
    "Exclusively read access requested for file already open.",  /* -5262 TMF_EXREAD_OPEN */
    "File already opened exclusively for write access.",         /* -5261 TMF_EXWRITE_HELD */
    "File already opened exclusively for read access.",          /* -5260 TMF_EXREAD_HELD */
    "Invalid info requested.",                                   /* -5259 TMF_EBADINFO */
    "Error on file commit.",                                     /* -5258 TMF_ECOMMIT */
    "EOF reading writer area.",                                  /* -5257 TMF_EWAREA_READEOF */
    "Error reading writer area.",                                /* -5256 TMF_EWAREA_READERR */
    "EOF reading reader area.",                                  /* -5255 TMF_ERAREA_READEOF */
    "Error reading reader area.",                                /* -5254 TMF_ERAREA_READERR */
    "Bad write signal received.",                                /* -5253 TMF_EBADSIGNAL */
    "Error %s setting non-blocking socket.",                     /* -5252 TMF_ENONBLOCK */
    "Error %s receiving udp data.",                              /* -5251 TMF_EUDPRECV */
    "Error %s sending udp data.",                                /* -5250 TMF_EUDPSEND */
    "Error stopping network.",                                   /* -5249 TMF_ENETSTOP */
    "Error starting network.",                                   /* -5248 TMF_ENETSTART */
    "EOF writing writer data.",                                  /* -5247 TMF_EWAREA_WRITEEOF */
    "Error writing writer data.",                                /* -5246 TMF_EWAREA_WRITEERR */
    "EOF seeking writer area.",                                  /* -5245 TMF_EWAREA_SEEKEOF */
    "Writer area already locked.",                               /* -5244 TMF_EWAREA_LOCKED */
    "EOF writing reader data.",                                  /* -5243 TMF_ERAREA_WRITEEOF */
    "Error writing reader data.",                                /* -5242 TMF_ERAREA_WRITEERR */
    "EOF seeking reader area.",                                  /* -5241 TMF_ERAREA_SEEKEOF */
    "Reader area already locked.",                               /* -5240 TMF_ERAREA_LOCKED */
    "Error applying unlock.",                                    /* -5239 TMF_EUNLOCK */
    "Error applying test lock.",                                 /* -5238 TMF_ETESTLOCK */
    "Error applying nowait lock.",                               /* -5237 TMF_ENOWAITLOCK */
    "Error applying wait lock.",                                 /* -5236 TMF_EWAITLOCK */
    "Internal error: Bad handle.",                               /* -5235 TMF_EBADHANDLE */
    "Internal error.",                                           /* -5234 TMF_EINTERNAL */
    "Maximum number of readers exceeded.",                       /* -5233 TMF_EMAXREADERS */
    "Maximum number of writers exceeded.",                       /* -5232 TMF_EMAXWRITERS */
    "Attempt to read from a file opened with write access.",     /* -5231 TMF_ENOTREADER */
    "Attempt to write to a file opened with read access.",       /* -5230 TMF_ENOTWRITER */
    "EOF reading data.",                                         /* -5229 TMF_EDATA_READEOF */
    "Error reading data.",                                       /* -5228 TMF_EDATA_READERR */
    "EOF writing data.",                                         /* -5227 TMF_EDATA_WRITEEOF */
    "Error writing data.",                                       /* -5226 TMF_EDATA_WRITEERR */
    "EOF seeking data area.",                                    /* -5225 TMF_EDATA_SEEKEOF */
    "Error seeking data area.",                                  /* -5224 TMF_EDATA_SEEKERR */
    "EOF writing common area.",                                  /* -5223 TMF_ECOMMON_WRITEEOF */
    "Error writing common area.",                                /* -5222 TMF_ECOMMON_WRITEERR */
    "EOF reading common area.",                                  /* -5221 TMF_ECOMMON_READEOF */
    "Error reading common area.",                                /* -5220 TMF_ECOMMON_READERR */
    "EOF seeking common area.",                                  /* -5219 TMF_ECOMMON_SEEKEOF */
    "Error seeking common area.",                                /* -5218 TMF_ECOMMON_SEEKERR */
    "Invalid buffer size.",                                      /* -5217 TMF_EBUFSIZE */
    "Invalid record size.",                                      /* -5216 TMF_ERECSIZE */
    "Records are in an unsupported format.",                     /* -5215 TMF_ERECFORMAT */
    "EOF seeking lock area.",                                    /* -5214 TMF_ELOCKAREA_SEEKEOF */
    "Error seeking lock area.",                                  /* -5213 TMF_ELOCKAREA_SEEKERR */
    "EOF writing lock area.",                                    /* -5212 TMF_ELOCKAREA_WRITEEOF */
    "Error writing lock area.",                                  /* -5211 TMF_ELOCKAREA_WRITEERR */
    "Message file created on an incompatible system.",           /* -5210 TMF_EINCOMPAT */
    "File is not a message file.",                               /* -5209 TMF_ENOTMSGFILE */
    "EOF initially writing common area.",               /* -5208 TMF_ECOMMON_INITWRITEEOF */
    "Error initially writing common area.",             /* -5207 TMF_ECOMMON_INITWRITEERR */
    "EOF initially reading common area.",               /* -5206 TMF_ECOMMON_INITREADEOF */
    "Error opening file: %s",                           /* -5205 TMF_EOPEN */
    "TMF_UNUSED_1",                                     /* -5204 TMF_UNUSED_1 */
    "Operation not permitted using write access mode.", /* -5203 TMF_EWRITEMODE_1 */
    "Operation not permitted using write access mode.", /* -5202 TMF_EWRITEMODE_2 */
    "Error deleting record from message file.",         /* -5201 TMF_EDELETE */
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == kLastCode - kFirstCode + 1);

/* Copies the OS text of an error number, cut to 127 characters. */
void os_detail(int err, char *detail, size_t size) {
  std::snprintf(detail, size, "%.127s", std::strerror(err));
}

/* Composes the text of code into buf (size bytes, always terminated), with
 * detail in place of the "%s" of the texts that have one. */
char *compose_text(int code, const char *detail, char *buf, int size) {
  if (!buf || size <= 0) return buf;
  const char *text = tmf_code_text(code);
  if (!text) {
    std::snprintf(buf, static_cast<size_t>(size), "Message file error #%d", code);
    return buf;
  }
  /* The texts contain no other conversion, so they are copied piecewise
   * rather than used as formats. */
  const char *mark = std::strstr(text, "%s");
  if (!mark) {
    std::snprintf(buf, static_cast<size_t>(size), "%s", text);
  } else {
    std::snprintf(buf, static_cast<size_t>(size), "%.*s%s%s", static_cast<int>(mark - text), text,
                  detail, mark + 2);
  }
  return buf;
}

}  // namespace

const char *tmf_code_text(int code) {
  if (code < kFirstCode || code > kLastCode) return nullptr;
  return kTexts[code - kFirstCode];
}

void tmf_set_error(tmf *mf, int code) {
  if (mf) {
    mf->errcode = code;
    mf->errfield = code != 0 && mf->fault_code == code ? mf->fault_field : nullptr;
    mf->fault_code = 0;
    mf->fault_field = nullptr;
  } else {
    tmf_open_errno = code;
    g_open_errfield = nullptr;
  }
}

int tmf_field_error(tmf *mf, int code, const char *field) {
  mf->fault_code = code;
  mf->fault_field = field;
  return code;
}

void tmf_set_open_error(const tmf *mf, int code) {
  tmf_open_errno = code;
  g_open_errfield = mf && code != 0 && mf->fault_code == code ? mf->fault_field : nullptr;
}

int tmf_os_error(tmf *mf, int code, int oserr) {
  tmf_set_error(mf, code);
  if (mf)
    mf->oserr = oserr;
  else
    tmf_open_os_errno = oserr;
  return code;
}

int tmf_network_error(tmf *mf, int code, const char *call, int oserr) {
  std::snprintf(mf->errtext, sizeof mf->errtext, "#%d on %s", oserr, call);
  return code;
}

extern "C" {

int tmf_geterrno(tmf *mf) {
  return mf ? mf->errcode : tmf_open_errno;
}

char *tmf_geterrmsg(tmf *mf, char *buf, int size) {
  char detail[128] = "";
  if (!mf) {
    if (tmf_open_os_errno != 0) {
      os_detail(tmf_open_os_errno, detail, sizeof detail);
      tmf_open_os_errno = 0;
    }
  } else if (mf->errtext[0] != 0) {
    std::snprintf(detail, sizeof detail, "%s", mf->errtext);
    mf->errtext[0] = 0;
  } else if (mf->oserr != 0) {
    os_detail(mf->oserr, detail, sizeof detail);
    mf->oserr = 0;
  }
  return compose_text(tmf_geterrno(mf), detail, buf, size);
}

char *tmf_strerror(int code, char *buf, int size) {
  return compose_text(code, "", buf, size);
}

void tmf_clearerr(tmf *mf) {
  if (mf) {
    mf->errcode = 0;
    mf->errfield = nullptr;
  }
}

const char *tmf_geterrfield(tmf *mf) {
  return mf ? mf->errfield : g_open_errfield;
}
}
