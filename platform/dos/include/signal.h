// DOS has one interrupt, Ctrl-Break; the number it ends a run by is SIGINT's.
#ifndef VEMO_DOS_SIGNAL_H
#define VEMO_DOS_SIGNAL_H
enum { SIGINT = 2 };
typedef int sig_atomic_t;
#endif
