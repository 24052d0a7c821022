// Temporary definitions until their modules land; each goes when its module does.
// (None are left.)
