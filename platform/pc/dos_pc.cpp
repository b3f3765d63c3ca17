#include "platform/pc/dos_pc.h"
