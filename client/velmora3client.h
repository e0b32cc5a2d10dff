// The client SDK in one include: the wire-protocol client (TVLClient), statement parameters,
// the data packet reader, the table/CSV formatter, the error type and the library's version.
// Link with libvelmora3client: pkg-config velmora3client, or find_package(Velmora3Client) and
// the target Velmora3::velmora3client (Velmora3::velmora3client_static for the static library).
// C++20.
#pragma once

#include "client/client.h"
#include "client/format.h"
#include "client/packet.h"
#include "client/params.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/fieldtype.h"
#include "common/version.h"
