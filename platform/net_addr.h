// The system's IPv4 address and name-resolution declarations (sockaddr_in, inet_pton,
// inet_ntop, getaddrinfo, htons), from wherever this system keeps them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
