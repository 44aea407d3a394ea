// The bundled tunnel server.
#pragma once
