#pragma once

// The framework is built with hidden visibility; what it offers to hosts is marked here.
#define DXUICHAT_EXPORT __attribute__((visibility("default")))
