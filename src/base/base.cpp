// The floor is header-only; this unit gives its library a member and checks
// that every header stands on its own.
#include "base/cursor.h"
#include "base/fence.h"
#include "base/openssl_ptr.h"
#include "base/secret.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/unique.h"
