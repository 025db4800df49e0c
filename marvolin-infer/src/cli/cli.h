#pragma once
// The command line of marvolin-infer: Args and parse_args, SocketAddress, quoted.
#include "marvolin-infer/src/cli/args.h"
#include "marvolin-infer/src/cli/quoted.h"
#include "marvolin-infer/src/cli/socket_address.h"
