/* Stands in for Xlib's XExtendedMaxRequestSize, preloaded into another X client (xclip) in tests:
 * it reports a server without big requests, so that the client hands a text larger than a plain
 * request over in pieces (an incremental transfer), as selection owners on such a server do and as
 * desktop programs do for large texts. */
typedef struct _XDisplay Display;

long XExtendedMaxRequestSize(Display* display) {
    (void)display;
    return 0;
}
