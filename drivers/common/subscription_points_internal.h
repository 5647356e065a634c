// The subscription points' testing hook. Not for the drivers' modules.
#pragma once

#include "km/types.h"

// Makes subscribing refuse a point's subscriber beyond `limit` instead of beyond
// kSubscriptionPointMaxSubscribers, and returns the limit it replaced: a test reaches the limit
// in a few hundred subscriptions. Only while no subscription is in progress.
ULONG64 subscription_points_set_limit_for_testing(ULONG64 limit);
