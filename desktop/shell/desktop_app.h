#pragma once
// The desktop app's entry: flags, the single instance, the event loop.
//
// Command line: "--background" (no main window) and "--quit" (the running app ends with
// exit code 0; with none running this start ends at once with 0), each counted only when an
// argument equals it exactly. A second start hands its arguments to the running app and
// ends with 0: without "--quit" and "--background" the running app shows its main window.
//
// Threading contract: runs the GTK main loop on the calling thread (the process's main
// thread), which is the UI thread for the process's life; returns the loop's exit code.

namespace varnel::desktop {

int runDesktopApp(int argc, char** argv);

}  // namespace varnel::desktop
