// Marks a routine of a driver's export table. Drivers are built with hidden visibility, so only
// routines marked here can be exported; the driver's version script then names exactly which.
#pragma once

#define DRIVER_EXPORT __attribute__((visibility("default")))
