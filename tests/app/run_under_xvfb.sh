#!/bin/sh
# Runs a program on a virtual X display with the xcb platform; exit 77 (skipped) without xvfb-run.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is not installed: skipped"; exit 77; }
QT_QPA_PLATFORM=xcb exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
