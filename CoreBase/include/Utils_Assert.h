/* The assertion hook: called where the core meets a state that should not happen. It does nothing;
 * the caller goes on. Tests may install an observer to see that it was reached. */
#ifndef UTILS_ASSERT_H
#define UTILS_ASSERT_H

typedef void (*UTILS_ASSERT_OBSERVER)(void);

void Utils_Assert(void);

/* Installs (null removes) a function called by every Utils_Assert; for tests. Returns the previous one. */
UTILS_ASSERT_OBSERVER Utils_SetAssertObserver(UTILS_ASSERT_OBSERVER fnObserver);

#endif
