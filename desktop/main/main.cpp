// varnel-desktop: the desktop app. Finds this PC's node or starts it, shows the waiting
// page until the node answers, then the node's web app; stays running when its window is
// closed. "--background" starts without the window; "--quit" ends the running app;
// "--self-check" alone ends with 0 at once (an update's install runs it first).
#include "desktop/shell/desktop_app.h"

int main(int argc, char** argv) { return varnel::desktop::runDesktopApp(argc, argv); }
