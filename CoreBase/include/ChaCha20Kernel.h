/* A ChaCha20 keystream of our own for the transport object's ChaCha20 slot: no cipher context, so a
 * short payload costs its blocks and nothing per call. */
#ifndef CHACHA20_KERNEL_H
#define CHACHA20_KERNEL_H

#include <stddef.h>
#include <stdint.h>

namespace Marlo {

/* TRUE when this processor runs the vector kernel (AVX-512F and VL); otherwise callers keep to EVP. */
bool ChaCha20Kernel_Available();

/* XORs uLen bytes of the ChaCha20 keystream (RFC 8439 block function) into pOut. pKey holds 32 bytes;
 * pBlock the 16-byte counter block as OpenSSL's EVP_chacha20 takes its IV: state words 12 to 15, the
 * first a little-endian block counter that carries into the second, as OpenSSL's does. pOut
 * may equal pIn (in place); other overlaps are not allowed. Only when ChaCha20Kernel_Available(). */
void ChaCha20Kernel_Xor(uint8_t* pOut, const uint8_t* pIn, size_t uLen, const uint8_t* pKey, const uint8_t* pBlock);

} // namespace Marlo

#endif
