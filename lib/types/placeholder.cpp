// The shared value types library. Its modules sit beside this file.
