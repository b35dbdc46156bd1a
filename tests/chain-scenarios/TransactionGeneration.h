#pragma once

// Transaction generation checks: plain functions, run by the scenario driver beside the
// scenario classes, that check without a node that the chain library builds a signed
// transfer whose ring signature verifies and whose outputs reach the right account, and
// that it builds a base transaction for a realistic block. Each prints one failure line
// and returns false at the first failed step.

// A transfer mixing the outputs of six miner transactions, checked by ring signature and
// by the receivers' output scans.
bool test_transaction_generation_and_ring_signature();
// A base transaction for a block at height 90 after a realistic size history.
bool test_block_creation();
// Both, the second only when the first passed.
bool test_transactions();
