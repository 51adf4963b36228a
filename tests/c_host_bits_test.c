/* A host written in C reads bits through the C interface from the simulator,
 * run as the program `ravodur sim` on a kernel-chosen loopback port: dt of
 * ReadBitCmd is an array no C value can hold, so an empty value or no third
 * argument stands for it. Compiled as C, linked to the shared library, as a
 * C host is. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravodur/ravodur.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Starts `ravodur sim --port 0` and gives the port it listens on (0 when it
 * did not say within 20 s). */
static int StartSimulator(pid_t* pid) {
  int out[2];
  if (pipe(out) != 0) return 0;
  *pid = fork();
  if (*pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM); /* gone with the test, however it ends */
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(RAVODUR_CLI_PATH, RAVODUR_CLI_PATH, "sim", "--port", "0", "--frame", "1E", (char*)NULL);
    _exit(127);
  }
  close(out[1]);
  char seen[256] = "";
  size_t length = 0;
  int port = 0;
  struct pollfd p = {out[0], POLLIN, 0};
  for (int waited = 0; port == 0 && waited < 200 && length + 1 < sizeof(seen); ++waited) {
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out[0], seen + length, sizeof(seen) - 1 - length);
    if (n <= 0) break;
    length += (size_t)n;
    seen[length] = '\0';
    const char* line = strstr(seen, "listening on 127.0.0.1:");
    if (line != NULL && strchr(line, '\n') != NULL) port = atoi(strchr(line, ':') + 1);
  }
  close(out[0]);
  return port;
}

static int Call(ravodur_control* k, const char* name, ravodur_value* args, size_t nargs,
                ravodur_value* result) {
  const int err = ravodur_invoke_name(k, name, RAVODUR_METHOD, args, nargs, result);
  if (err != 0) fprintf(stderr, "%s: error %d: %s\n", name, err, ravodur_last_error(k));
  return err;
}

/* Bit cell index of the control's buffer. */
static int BitAt(ravodur_control* k, int index) {
  ravodur_value args[1] = {RAVODUR_INTEGER_VALUE(index)};
  ravodur_value bit = {0};
  if (Call(k, "ReadBit", args, 1, &bit) != 0 || bit.type != RAVODUR_BYTE) return -1;
  return bit.u.byte_value;
}

/* Whether cells 1..count hold want[0..count-1]. */
static int BitsAre(ravodur_control* k, const int* want, int count) {
  int same = 1;
  for (int i = 0; i < count; ++i) {
    const int got = BitAt(k, i + 1);
    if (got != want[i]) {
      fprintf(stderr, "bit %d: %d, not %d\n", i + 1, got, want[i]);
      same = 0;
    }
  }
  return same;
}

int main(void) {
  pid_t sim = 0;
  const int port = StartSimulator(&sim);
  if (port == 0) {
    fprintf(stderr, "the simulator did not start\n");
    if (sim > 0) kill(sim, SIGKILL);
    return 1;
  }
  ravodur_control* k = ravodur_create();
  ravodur_value aim[3] = {RAVODUR_TEXT_VALUE("127.0.0.1"), RAVODUR_LONG_VALUE(port),
                          RAVODUR_LONG_VALUE(0)};
  CHECK(Call(k, "InitUDP", aim, 3, NULL) == 0);

  /* M10..M14 = 1 0 1 1 0, written from the bit buffer. */
  const int written[5] = {1, 0, 1, 1, 0};
  ravodur_value cells[1] = {RAVODUR_INTEGER_VALUE(5)};
  CHECK(Call(k, "ResizeBitData", cells, 1, NULL) == 0);
  for (int i = 0; i < 5; ++i) {
    ravodur_value cell[2] = {RAVODUR_INTEGER_VALUE(i + 1),
                             {RAVODUR_BYTE, {.byte_value = (uint8_t)written[i]}}};
    CHECK(Call(k, "WriteBit", cell, 2, NULL) == 0);
  }
  ravodur_value write[2] = {RAVODUR_TEXT_VALUE("M10"), RAVODUR_INTEGER_VALUE(5)};
  ravodur_value ok = {0};
  CHECK(Call(k, "WriteBitCmd", write, 2, &ok) == 0);
  CHECK(ok.type == RAVODUR_INTEGER && ok.u.integer == 1);

  /* An empty dt: M8..M15 into the buffer, replacing what was written. */
  ravodur_value with_empty[3] = {RAVODUR_TEXT_VALUE("M8"), RAVODUR_INTEGER_VALUE(8), {0}};
  ok.type = RAVODUR_EMPTY;
  CHECK(Call(k, "ReadBitCmd", with_empty, 3, &ok) == 0);
  CHECK(ok.type == RAVODUR_INTEGER && ok.u.integer == 1);
  CHECK(with_empty[1].u.integer == 8);
  const int from_m8[8] = {0, 0, 1, 0, 1, 1, 0, 0};
  CHECK(BitsAre(k, from_m8, 8));

  /* No dt at all: M11..M13, an odd count, brings the pad point M14 along. */
  ravodur_value without[2] = {RAVODUR_TEXT_VALUE("M11"), RAVODUR_INTEGER_VALUE(3)};
  ok.type = RAVODUR_EMPTY;
  CHECK(Call(k, "ReadBitCmd", without, 2, &ok) == 0);
  CHECK(ok.type == RAVODUR_INTEGER && ok.u.integer == 1);
  const int from_m11[4] = {0, 1, 1, 0};
  CHECK(BitsAre(k, from_m11, 4));

  /* A number is still no array. */
  ravodur_value scalar[3] = {RAVODUR_TEXT_VALUE("M8"), RAVODUR_INTEGER_VALUE(8),
                             RAVODUR_INTEGER_VALUE(0)};
  CHECK(ravodur_invoke_name(k, "ReadBitCmd", RAVODUR_METHOD, scalar, 3, NULL) == 13);

  ravodur_destroy(k);
  kill(sim, SIGTERM);
  int status = 0;
  waitpid(sim, &status, 0);
  if (failures == 0) printf("bits read from C: ok\n");
  return failures == 0 ? 0 : 1;
}
