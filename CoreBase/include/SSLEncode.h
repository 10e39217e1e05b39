/* Stateless encoding helpers of the crypto toolbox: Base64 with CR LF line breaks, and data packed as
 * an ASN.1 OCTET STRING inside an indefinite-length SEQUENCE. */
#ifndef SSL_ENCODE_H
#define SSL_ENCODE_H

#include "VDL.h"

namespace Marlo {

/* Base64 of iInLen bytes, a CR LF after each 80-character line; not terminated. The characters
 * written, or -1 (bad arguments, or iOutSize too small). */
int Base64Encode(const BYTE* pIn, int iInLen, char* pOut, int iOutSize);
/* The bytes of Base64 text (CR and LF between groups are skipped), then a terminating zero. pOut holds
 * iInLen / 4 * 3 + 1 bytes. The bytes decoded, or -1 for a character outside the alphabet, misplaced
 * padding or a text that does not end on a whole group. */
int Base64Decode(const char* pIn, int iInLen, BYTE* pOut);
/* 30 80, the DER OCTET STRING of the data, 00 00: the length written, or -1. */
int ASN1_Encode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize);
/* The data of the form ASN1_Encode writes, or of a bare DER OCTET STRING: its length, or -1. */
int ASN1_Decode(const BYTE* pData, int iDataLen, BYTE* pOut, int iOutSize);

} // namespace Marlo

#endif
