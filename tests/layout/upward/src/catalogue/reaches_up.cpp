#include "catalogue/store.h"
#include "vault/seal.h"
