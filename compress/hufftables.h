// Optimized Huffman tables from gathered statistics: the symbols that the entropy coder would
// code for a set of coefficients counted, and the optimal table for a table slot's counts.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// Counts the Huffman symbols of the coefficients as the entropy coder meets them: MCU by MCU,
// the DC difference's size category and, along the zigzag, the AC run/size symbols, the run of
// 16 zeros (0xF0) and the end of block (0x00); the DC predictions restart with each interval.
// counts[0] holds the DC counts, counts[1] the AC counts, each per table slot; they are added to.
void count_symbols(j_decompress_ptr d, jvirt_barray_ptr *coefs, long (*counts)[NUM_HUFF_TBLS][257]);

// An optimal Huffman table for the symbol counts, as the JPEG standard's Annex K builds it
// (K.2 code sizes, K.3 lengths limited to 16 bits, K.4 symbols in order of code size), with
// one reserved symbol of count 1 so that no code is all ones; of two equal counts the one of
// the higher symbol is taken first, which is the codec's choice.
void optimal_table(const long *counts, UINT8 bits[17], UINT8 values[256]);
