/* Starts a program, waits for its top-level window (the first whose title contains the given text)
   and closes that window the way a window manager does when the user clicks its close box: with a
   WM_DELETE_WINDOW client message. Then waits for the program to exit.

     kz_close_window <title text> <seconds> <program> [arguments...]

   <seconds> bounds both the wait for the window and the wait for the exit. Like a window manager,
   this helper holds its display connection and has interned the window-manager atoms before the
   program starts: a toolkit that only looks these atoms up, without creating them, then finds them.

   Exit status: 0 when the window appeared with a size, accepted WM_DELETE_WINDOW, and the program
   then exited with status 0; 1 otherwise. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int propertyContains (Display* display, Window w, const char* property, const char* text)
{
    Atom type;
    int format, found = 0;
    unsigned long count, remaining;
    unsigned char* data = NULL;

    if (XGetWindowProperty (display, w, XInternAtom (display, property, False), 0, 1024, False, AnyPropertyType,
                            &type, &format, &count, &remaining, &data) == Success
        && data != NULL)
    {
        found = format == 8 && strstr ((const char*) data, text) != NULL;
        XFree (data);
    }
    return found;
}

/* The title may be in either property, as UTF8_STRING or STRING. */
static int titleContains (Display* display, Window w, const char* text)
{
    return propertyContains (display, w, "_NET_WM_NAME", text) || propertyContains (display, w, "WM_NAME", text);
}

/* Depth-first search below parent for a viewable window with the title. */
static Window findWindow (Display* display, Window parent, const char* text)
{
    Window root, parentOut, *children = NULL;
    unsigned int n = 0;
    Window result = 0;

    if (! XQueryTree (display, parent, &root, &parentOut, &children, &n))
        return 0;

    for (unsigned int i = 0; i < n && result == 0; ++i)
    {
        XWindowAttributes attributes;
        if (XGetWindowAttributes (display, children[i], &attributes) && attributes.map_state == IsViewable
            && titleContains (display, children[i], text))
            result = children[i];
        else
            result = findWindow (display, children[i], text);
    }

    if (children != NULL)
        XFree (children);
    return result;
}

/* True when the window lists the atom in its WM_PROTOCOLS. */
static int hasProtocol (Display* display, Window w, Atom protocol)
{
    Atom* protocols = NULL;
    int count = 0, found = 0;
    if (XGetWMProtocols (display, w, &protocols, &count))
    {
        for (int i = 0; i < count; ++i)
            found = found || protocols[i] == protocol;
        XFree (protocols);
    }
    return found;
}

/* Waits up to the deadline for the child to exit; returns its wait status, or -1 on timeout. */
static int waitForExit (pid_t child, time_t deadline)
{
    int status = 0;
    while (time (NULL) < deadline)
    {
        if (waitpid (child, &status, WNOHANG) == child)
            return status;
        usleep (100 * 1000);
    }
    return -1;
}

static int fail (Display* display, pid_t child, const char* message)
{
    fprintf (stderr, "kz_close_window: %s\n", message);
    if (child > 0)
    {
        kill (child, SIGKILL);
        waitpid (child, NULL, 0);
    }
    XCloseDisplay (display);
    return 1;
}

int main (int argc, char** argv)
{
    if (argc < 4)
    {
        fprintf (stderr, "usage: kz_close_window <title text> <seconds> <program> [arguments...]\n");
        return 1;
    }

    Display* display = XOpenDisplay (NULL);
    if (display == NULL)
    {
        fprintf (stderr, "kz_close_window: cannot open the display\n");
        return 1;
    }

    const char* title = argv[1];
    const int seconds = atoi (argv[2]);
    const Atom wmProtocols = XInternAtom (display, "WM_PROTOCOLS", False);
    const Atom wmDeleteWindow = XInternAtom (display, "WM_DELETE_WINDOW", False);
    XInternAtom (display, "WM_TAKE_FOCUS", False);
    XInternAtom (display, "_NET_WM_PING", False);
    XSync (display, False);

    const pid_t child = fork();
    if (child < 0)
        return fail (display, 0, "cannot start the program");
    if (child == 0)
    {
        execv (argv[3], argv + 3);
        _exit (127);
    }

    time_t deadline = time (NULL) + seconds;
    Window window = 0;
    while (window == 0 && time (NULL) < deadline)
    {
        if (waitpid (child, NULL, WNOHANG) == child)
        {
            XCloseDisplay (display);
            fprintf (stderr, "kz_close_window: the program ended before it showed its window\n");
            return 1;
        }
        window = findWindow (display, DefaultRootWindow (display), title);
        if (window == 0)
            usleep (100 * 1000);
    }

    if (window == 0)
        return fail (display, child, "the window did not appear");

    XWindowAttributes attributes;
    XGetWindowAttributes (display, window, &attributes);
    printf ("window 0x%lx \"%s\": %d x %d\n", (unsigned long) window, title, attributes.width, attributes.height);
    if (attributes.width <= 1 || attributes.height <= 1)
        return fail (display, child, "the window has no size");
    if (! hasProtocol (display, window, wmDeleteWindow))
        return fail (display, child, "the window does not take WM_DELETE_WINDOW: a window manager could not close it");

    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wmProtocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) wmDeleteWindow;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);

    const int status = waitForExit (child, time (NULL) + seconds);
    if (status == -1)
        return fail (display, child, "the program did not exit after its window was closed");

    XCloseDisplay (display);
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        fprintf (stderr, "kz_close_window: the program ended with wait status %d\n", status);
        return 1;
    }
    printf ("closed; the program exited with status 0\n");
    return 0;
}
