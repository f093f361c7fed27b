// The cost of the statement journal alone on the disk it runs on: what one
// statement pays to hold its text in logging.txt and to empty it again
// (pwrite + ftruncate to 0), beside a plain overwrite and a plain append.
// Build and run in the directory to measure:
//   cc -O2 bench/journal_floor.c -o /tmp/journal_floor && (cd build && /tmp/journal_floor)
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>
static double now(){struct timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec+t.tv_nsec*1e-9;}
int main(){
  const char*txt="INSERT INTO t (name, age) VALUES ('n12345', 42);";size_t n=strlen(txt);int N=20000;
  int fd=open("jtest.txt",O_RDWR|O_CREAT|O_TRUNC,0644);
  double t=now(); for(int i=0;i<N;i++){pwrite(fd,txt,n,0);ftruncate(fd,0);} printf("pwrite+ftrunc0 %.2f us\n",(now()-t)/N*1e6);
  t=now(); for(int i=0;i<N;i++){pwrite(fd,txt,n,0);} printf("pwrite only %.2f us\n",(now()-t)/N*1e6);
  ftruncate(fd,0);
  t=now(); for(int i=0;i<N;i++){ftruncate(fd,n);ftruncate(fd,0);} printf("ftrunc n + ftrunc0 %.2f us\n",(now()-t)/N*1e6);
  fallocate(fd,FALLOC_FL_KEEP_SIZE,0,4096);
  t=now(); for(int i=0;i<N;i++){pwrite(fd,txt,n,0);ftruncate(fd,0);} printf("prealloc pwrite+ftrunc0 %.2f us\n",(now()-t)/N*1e6);
  struct stat st; t=now(); for(int i=0;i<N;i++){stat("jtest.txt",&st);} printf("stat %.2f us\n",(now()-t)/N*1e6);
  int d=open("d.bin",O_RDWR|O_CREAT|O_TRUNC,0644); off_t o=0;
  t=now(); for(int i=0;i<N;i++){pwrite(d,txt,20,o);o+=20;} printf("append pwrite %.2f us\n",(now()-t)/N*1e6);
  return 0;}
