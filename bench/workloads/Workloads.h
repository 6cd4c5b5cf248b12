// Workloads.h - the workloads this build races; Workloads.cpp lists them in order.
#pragma once

#include "workloads/Workload.h"

Workload IntWorkload();
Workload DecimalStringWorkload();
Workload LongStringWorkload();
