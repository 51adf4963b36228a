// What a failure means, in English: the control's failures (exit status 1)
// and the errors it raises (exit status 2).
#ifndef RAVODUR_TOOLS_CLI_FAILURE_H_
#define RAVODUR_TOOLS_CLI_FAILURE_H_

#include <optional>
#include <string>

namespace ravodur::cli {

// A failed PLC command as the control records it, or as the client raised
// it (then its words are ready-made: summary, explanation, end code).
struct Failure {
  int errn = 0;          // UDPErrn: -1 found by the control, else the socket's errno
  std::string errm;      // UDPErrm, in Japanese; the client's message
  std::string rx;        // RxStr: the reply judged, as hex
  double acpu_wait = 0;  // for the wait it stood for
  // The client's failures only.
  std::string summary;
  std::string explanation;
  std::optional<std::string> end_code;  // "C059", "56"
};

// The seconds the control waits for a reply: AcpuWait x 2 rounded half to
// even, and 10 when that is 0.
double ReplyWaitSeconds(double acpu_wait);

// The PLC's end code ("58") when it answered with one.
std::optional<std::string> EndCode(const Failure& f);
// The abnormal code following end code 5B.
std::optional<std::string> AbnormalCode(const Failure& f);

// A few words: "no reply within 2 s", "end code 58".
std::string Summary(const Failure& f);
// What happened and what usually helps, in sentences.
std::string Explanation(const Failure& f);

// What usually helps with an error the library raised (its number), or "".
std::string HintForError(int number);

// Whether a socket error met before anything was sent lies with this
// machine's set-up (a local port in use or not allowed, no route to the
// address) rather than with the PLC: the control raises these (exit status
// 2), and the client's path reports them the same way.
bool IsSetUpError(int errn);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_FAILURE_H_
