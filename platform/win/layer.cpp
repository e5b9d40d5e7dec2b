// The Win32-shaped layer (namespace win): operations of the Windows program, served here by
// X11, XDG folders and Unix sockets.
