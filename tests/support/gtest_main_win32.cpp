// main of the test programs in the Windows build. Once the result is known the program's own
// exit work runs (_cexit: static destructors, such as the one that stops a reference service,
// and flushing), and the process then ends with TerminateProcess: a normal exit kills the other
// threads first and only then runs the DLLs' detach code, where the test engine's static state
// would wait for a lock that its killed worker thread may hold, and the program would hang.
#include <gtest/gtest.h>
#include <process.h>
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  _cexit();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
  return rc;
}
