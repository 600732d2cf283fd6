// librgbchan-webp.so holds no code of its own: it is linked to libwebp, libwebpmux and
// libwebpdemux, so that loading it (webp_library.cpp) loads the three and records in the Debian
// package which of them the program needs.
