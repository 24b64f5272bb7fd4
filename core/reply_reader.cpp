// implemented with the protocol core
