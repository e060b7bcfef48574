// The generic region templates are the codec's (the decoder's pixel loop is shared with it); the
// encoder and the format checks name them from here.
#pragma once

#include "generic/generic_templates.h"
