# cmake -DFILE=<path> -P PrintSize.cmake: prints the size of a program the build made.
file(SIZE "${FILE}" _size)
message(STATUS "${FILE}: ${_size} bytes")
