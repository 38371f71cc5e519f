// Voice recordings in the Audio studio.
#pragma once

// The Audio studio's export names share one table with the other studios' (corvel/export_names.h).
#include "corvel/export_names.h"
