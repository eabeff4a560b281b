// The SAS7BDAT reader: open a data set, iterate its rows, or scan it in parallel.
#pragma once

#include "sas7bdat/cell_value.h"
#include "sas7bdat/error.h"
#include "sas7bdat/reader.h"
#include "sas7bdat/row_iterator.h"
#include "sas7bdat/row_sink.h"
#include "sas7bdat/scan.h"
