#pragma once

// Everything of the XPC layer in one include.

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCError.h"
#include "platform/xpc/XPCInterface.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCListenerEndpoint.h"
