// The GTK shell is allowed its own file calls.
#include <sys/stat.h>
