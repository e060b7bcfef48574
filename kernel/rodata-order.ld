/* The constants that typical runs of jb2 use, laid out first in libhostkernel.so
   (cmake/CodeOrder.cmake). Written by scripts/code_order.py. */
