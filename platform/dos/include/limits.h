// The compiler's own limits.h gives every limit; this is the system part it
// looks for next, which DOS has nothing to add to.
