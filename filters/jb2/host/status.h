/* Status codes that cross the host boundary. A status is a signed 32-bit value:
 * FLT_SUCCESS or a negative code. Usable from C and C++. */
#ifndef JB2_HOST_STATUS_H
#define JB2_HOST_STATUS_H

#include <stdint.h>

typedef int32_t FltStatus;

#define FLT_SUCCESS 1
#define FLT_ERR_NO_MEMORY (-1)
#define FLT_ERR_NO_BITMAP (-2)
#define FLT_ERR_WRITE (-5)
#define FLT_ERR_READ (-7)
#define FLT_ERR_NO_FILE_NAME (-8)
#define FLT_ERR_FORMAT (-9)
#define FLT_ERR_OPEN (-10)
#define FLT_ERR_INCOMPLETE (-11)
#define FLT_ERR_INVALID_PARAMETER (-13)
#define FLT_ERR_CREATE (-14)
#define FLT_ERR_UNSUPPORTED (-16)
#define FLT_ERR_BITS_PER_PIXEL (-27)

#endif
