// SPDX-License-Identifier: Apache-2.0
/* The floor for a small delivery: the same exchange as robopost's over
 * http (one POST of a JSON body to 127.0.0.1, the reply's body printed),
 * with plain sockets and nothing else, linked statically.
 *
 * usage: small_post PORT TARGET BODY_FILE */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written <= 0) return -1;
    data += written;
    size -= (size_t)written;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT TARGET BODY_FILE\n", argv[0]);
    return 2;
  }
  static char body[1 << 16], request[1 << 17], reply[1 << 16];
  FILE *file = fopen(argv[3], "rb");
  if (file == NULL) return perror(argv[3]), 1;
  size_t body_size = fread(body, 1, sizeof body, file);
  fclose(file);

  int port = atoi(argv[1]);
  int length = snprintf(request, sizeof request,
                        "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Content-Type: application/json\r\n"
                        "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                        argv[2], port, body_size);
  // snprintf returns the length the head needs, not what it stored, so a very long TARGET is
  // caught here before memcpy runs. With a full 65536-byte body, the head may take up to 65536
  // bytes.
  if (length < 0 || (size_t)length + body_size > sizeof request) return 1;
  memcpy(request + length, body, body_size);

  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((unsigned short)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
    return perror("connect"), 1;
  if (write_all(fd, request, (size_t)length + body_size) != 0)
    return perror("write"), 1;
  size_t got = 0;
  ssize_t n;
  // The request asks for the connection to be closed, so read returning 0 marks the end of the
  // reply. One byte stays free for the NUL that strstr relies on.
  while (got < sizeof reply - 1 &&
         (n = read(fd, reply + got, sizeof reply - 1 - got)) > 0)
    got += (size_t)n;
  close(fd);
  reply[got] = '\0';
  char *start = strstr(reply, "\r\n\r\n");
  if (start == NULL) return fputs("no reply\n", stderr), 1;
  start += 4;
  printf("%s\n", start);
  return 0;
}
