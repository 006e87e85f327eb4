/*
 * bare_publish.c - a second baseline for bench_bridge, apart from its own
 * loop: a plain C program that publishes prepared messages to JetStream
 * asynchronously with the NATS C client and exits once every one is
 * acknowledged.  Timed from its start to its exit, as mfbridge is: loading
 * the messages, connecting, making the stream, publishing, waiting.
 *
 * Usage: bare_publish URL STREAM PREFIX WINDOW FILE
 *
 * FILE holds the messages one after another, each a line
 * "SUBJECT OP TIME POS ID LENGTH\n" (no field holds a space) and then
 * LENGTH bytes of data; each is published to SUBJECT with the headers
 * Quillon-Op, Quillon-Time, Quillon-Pos and Nats-Msg-Id, at most WINDOW
 * unacknowledged.  The stream takes PREFIX.> (file storage, a duplicate
 * window of two minutes).  Exit status 0 when all were stored.
 */
#include <nats/nats.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int die(const char *what, natsStatus s) {
  fprintf(stderr, "bare_publish: %s: %s\n", what, natsStatus_GetText(s));
  return 1;
}

static char *load(const char *path, long *len) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *len = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *buf = malloc((size_t)*len + 1);
  if (buf != NULL && fread(buf, 1, (size_t)*len, f) != (size_t)*len) {
    free(buf);
    buf = NULL;
  }
  fclose(f);
  if (buf != NULL) buf[*len] = '\0';
  return buf;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: bare_publish URL STREAM PREFIX WINDOW FILE\n");
    return 2;
  }
  long len = 0;
  char *buf = load(argv[5], &len);
  if (buf == NULL) {
    perror(argv[5]);
    return 1;
  }
  natsConnection *nc = NULL;
  jsCtx *js = NULL;
  natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
  if (s != NATS_OK) return die("connect", s);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = atoi(argv[4]);
  if ((s = natsConnection_JetStream(&js, nc, &jo)) != NATS_OK) return die("jetstream", s);
  char all[256];
  snprintf(all, sizeof all, "%s.>", argv[3]);
  const char *subjects[] = {all};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = argv[2];
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Duplicates = 120LL * 1000000000;
  jsStreamInfo *si = NULL;
  if ((s = js_AddStream(&si, js, &sc, NULL, NULL)) != NATS_OK) return die("add stream", s);
  jsStreamInfo_Destroy(si);
  long count = 0;
  for (char *p = buf; p < buf + len;) {
    char *nl = strchr(p, '\n');
    if (nl == NULL) break;
    *nl = '\0';
    char *field[6];
    int n = 0;
    for (char *t = strtok(p, " "); t != NULL && n < 6; t = strtok(NULL, " ")) field[n++] = t;
    if (n != 6) {
      fprintf(stderr, "bare_publish: a bad line in %s\n", argv[5]);
      return 1;
    }
    const int data_len = atoi(field[5]);
    natsMsg *m = NULL;
    if ((s = natsMsg_Create(&m, field[0], NULL, nl + 1, data_len)) != NATS_OK) return die("msg", s);
    natsMsgHeader_Set(m, "Quillon-Op", field[1]);
    natsMsgHeader_Set(m, "Quillon-Time", field[2]);
    natsMsgHeader_Set(m, "Quillon-Pos", field[3]);
    natsMsgHeader_Set(m, "Nats-Msg-Id", field[4]);
    if ((s = js_PublishMsgAsync(js, &m, NULL)) != NATS_OK) return die("publish", s);
    natsMsg_Destroy(m); /* NULL once the client took it */
    p = nl + 1 + data_len;
    ++count;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  if ((s = js_PublishAsyncComplete(js, &po)) != NATS_OK) return die("complete", s);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  free(buf);
  nats_Close();
  return count > 0 ? 0 : 1;
}
