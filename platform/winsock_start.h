// Windows only: Windows Sockets started once per process, for the platform files that open
// sockets themselves. false when it could not be started.
#pragma once

bool SA_winsock_ready(void);
