// A host in a few lines: aim the control at a PLC, write, read, report.
//   host [HOST PORT]     (default 127.0.0.1 5000: `ravodur sim --frame 1E` listens
//                        there; the control speaks the 1E frame)
#include <cstdio>
#include <cstdlib>

#include <ravodur/error.h>
#include <ravodur/kerrow.h>

int main(int argc, char** argv) {
  const char* host = argc > 2 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 5000;

  ravodur::Kerrow plc;
  plc.AcpuWait(1.0);
  plc.InitUDP(host, port, 0);

  plc.ResizeWordData(2);
  plc.WriteWord(1, 1234);
  plc.WriteWord(2, -5);
  int16_t count = 2;
  if (plc.WriteWordCmd("D100", count) != 1 || plc.ReadWordCmd("D100", count) != 1) {
    std::fprintf(stderr, "PLC error %d: %s\n", plc.UDPErrn(), plc.UDPErrm().c_str());
    return 1;
  }
  std::printf("D100 = %d, D101 = %d\n", plc.ReadWord(1), plc.ReadWord(2));
  return 0;
}
