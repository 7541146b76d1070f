// The BSD socket functions of the host check (inet_pton, inet_ntop,
// gethostname, getaddrinfo): Winsock's headers hold them on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif
