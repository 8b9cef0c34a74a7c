#include "state.h"

namespace lumdelta {

FILE* oldfile;
FILE* newfile;
FILE* patchfile;
unsigned char* oldfilemem;
unsigned char* newfilemem;
unsigned char* patchfilemem;
int32_t oldfilelength;
int32_t newfilelength;
int32_t patchfilelength;
const char* oldfilename;
const char* newfilename;
const char* patchfilename;
int32_t MinBlock1 = 3;
int32_t MinBlock3 = 10;
bool verbosemode;
bool verbosefull;
BlockData BlockDataA;

}  // namespace lumdelta
