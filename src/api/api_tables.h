// The versions and methods the service offers through the JSON framework.
#pragma once

#include "api/cgijson.h"

extern const qvcgi_vers_descr *const VERS_DESCR_LIST[];
// Null-terminated.
extern const qvcgi_method_descr *const *const METHOD_DESCR_LIST;
